// Functions, closures with outer variables, defaults, varargs, lambdas, this and environments.
function add(a, b = 2, c = 3) { return a + b + c }
print(add(1) + " " + add(1, 1) + " " + add(1, 1, 1) + "\n")
function count(...) { return vargv.len() }
print(count() + " " + count(1, 2, 3) + "\n")
function first(a, ...) { return a + (vargv.len() ? vargv[0] : 0) }
print(first(1) + " " + first(1, 10, 20) + "\n")
local function makeCounter() {
    local n = 0
    return { inc = function() { n++; return n }, get = @() n }
}
local c1 = makeCounter(), c2 = makeCounter()
c1.inc(); c1.inc(); c2.inc()
print(c1.get() + " " + c2.get() + "\n")
local fns = []
for (local i = 0; i < 3; i++) { local j = i; fns.append(@() j) }
foreach (f in fns) print(f() + " ")
print("\n")
// A foreach's key and value are one pair of variables for the whole loop: closures made in its body share them,
// while the body's own locals are new on each pass.
local shared = []
foreach (i, v in [10, 20, 30]) shared.append(@() i + ":" + v)
foreach (f in shared) print(f() + " ")
print("\n")
local own = []
foreach (v in [10, 20, 30]) { local w = v; own.append(@() w) }
foreach (f in own) print(f() + " ")
print("\n")
local left = []
foreach (v in [1, 2, 3, 4]) { left.append(@() v); if (v == 2) break }
foreach (v in "ab") left.append(@() v)
local function firstAbove(n) { foreach (v in [5, 15, 25]) { left.append(@() v); if (v > n) return v } }
firstAbove(10)
foreach (f in left) print(f() + " ")
print("\n")
local function fact(n) { return n <= 1 ? 1 : n * fact(n - 1) }
print(fact(20) + "\n")
local obj = { name = "obj", hello = function() { return "I am " + this.name } }
print(obj.hello() + "\n")
local other = { name = "other" }
print(obj.hello.call(other) + " " + obj.hello.acall([other]) + " " + obj.hello.pcall(other) + "\n")
local bound = obj.hello.bindenv(other)
print(bound() + " " + obj.hello.pacall([obj]) + "\n")
function outer() { local x = 1; local function mid() { local function inner() { return ++x } return inner() } mid(); return mid() }
print(outer() + "\n")
name <- "root"
function whoami() { return name }
print(whoami() + " " + ::name + "\n")
local env = { name = "env" }
print(whoami.call(env) + "\n")
local compose = @(f, g) @(x) f(g(x))
print(compose(@(x) x + 1, @(x) x * 2)(5) + "\n")
local src = compilestring("return 6 * 7")
print(src() + "\n")
print(typeof getroottable() + " " + (getroottable() == ::getroottable()) + " " + typeof getconsttable() + "\n")
print(type(1) + " " + type("s") + "\n")
assert(true)
assert(1 == 1, "never")
