// Classes: members, constructors, inheritance with base, static members, instanceof and clone.
class Animal {
    name = null
    legs = 4
    static kingdom = "animalia"
    constructor(n) { name = n }
    function speak() { return name + " makes a sound" }
    function describe() { return name + " has " + legs + " legs" }
}
class Bird extends Animal {
    legs = 2
    constructor(n) { base.constructor(n + " the bird") }
    function speak() { return base.speak() + ": tweet" }
}
local a = Animal("rex")
local b = Bird("tweety")
print(a.speak() + "\n" + b.speak() + "\n" + b.describe() + "\n")
print((b instanceof Animal) + " " + (a instanceof Bird) + " " + (b instanceof Bird) + "\n")
print(typeof a + " " + typeof Animal + " " + Bird.kingdom + " " + b.kingdom + "\n")
local c = clone a
c.name = "copy"
print(a.name + " " + c.name + "\n")
try { a.extra <- 1 } catch (e) { print("error: " + e + "\n") }
try { Animal.more <- 1 } catch (e) { print("error: " + e + "\n") }
try { a.nothing = 1 } catch (e) { print("error: " + e + "\n") }
try { delete a.name } catch (e) { print("error: " + e + "\n") }
class Counter { n = 0; function inc() { n++; return this } }
local k = Counter()
k.inc().inc().inc()
print(k.n + " " + ("n" in k) + " " + ("z" in k) + "\n")
local Anon = class { v = 3; function get() { return v } }
print(Anon().get() + "\n")
local ns = {}
class ns.Inner { function hi() { return "inner" } }
print(ns.Inner().hi() + "\n")
class Point { x = 0; y = 0; constructor(a, b) { x = a; y = b } function len2() { return x * x + y * y } }
print(Point(3, 4).len2() + "\n")
try { Point(1) } catch (e) { print("error: " + e + "\n") }
try { class Bad extends 5 {} } catch (e) { print("error: " + e + "\n") }
class Node { next = null }
local n1 = Node(); local n2 = Node(); n1.next = n2; n2.next = n1
// A method bound to another object still reaches its class's base.
print(b.speak.bindenv(Bird("robin")).call(null) + "\n")
// A constructor replaced by assignment is the one calling the class runs. Once the class has an instance its
// methods and constructor cannot be replaced; its field defaults and static values still can.
class Later { x = 0; static made = "none"; constructor() { x = 1 } function get() { return x } }
Later.constructor = function() { x = 2 }
local later = Later()
print(later.x + " ")
foreach (name in ["constructor", "get"]) {
    try { Later[name] = function() { x = 3 } } catch (e) { print("error: " + e + " ") }
}
Later.x = 4
Later.made = "one"
print(Later().get() + " " + later.get() + " " + Later.x + " " + Later.made + "\n")
