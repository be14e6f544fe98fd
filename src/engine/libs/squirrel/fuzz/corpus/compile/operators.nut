// Assignment forms, increments, newslot, delete, clone, in, typeof and the root operator.
local t = { n = 1 }
print(t.n++ + " " + t.n + " " + ++t.n + " " + t.n-- + " " + --t.n + "\n")
local a = [1, 2]
a[0] += 5; a[1] *= 3
print(a[0] + " " + a[1] + " " + a[1]++ + " " + a[1] + "\n")
local i = 1
print(i++ + " " + i + " " + --i + "\n")
g <- 10
g += 1
g++
print(g + " " + ::g + "\n")
::g = 20
print(g + "\n")
t.x <- t.y <- 3
print(t.x + " " + t.y + "\n")
local copy = clone t
copy.n = 99
print(t.n + " " + copy.n + " " + (delete copy.n) + " " + ("n" in copy) + "\n")
print(typeof (1 + 1.0) + " " + typeof ("a" + 1) + "\n")
local z = a[0] = 7
print(z + " " + a[0] + "\n")
local function f() { return { v = 1 } }
f().v = 5
print((2 + 3 * 4 - 10 / 2 % 3) + " " + ((2 + 3) * 4) + " " + (1 + 2 << 1) + " " + (5 & 3) + "\n")
print((1 < 2 == true) + " " + (!(1 > 2)) + " " + (-2 * -3) + "\n")
