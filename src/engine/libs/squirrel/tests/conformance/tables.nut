// Table construction, slots, delete, clone, in, raw functions and iteration.
local t = { a = 1, b = "two", ["c"] = 3.5, "d": 4, function f(x) { return x * 2 } }
print(t.a + " " + t.b + " " + t.c + " " + t["d"] + " " + t.f(21) + " " + t.len() + "\n")
t.e <- 5
t.a = 10
t["g"] <- 7
print(t.a + " " + t.e + " " + t.g + " " + t.len() + "\n")
print(("a" in t) + " " + ("zz" in t) + " " + t.rawin("b") + "\n")
local removed = delete t.a
print(removed + " " + ("a" in t) + " " + t.len() + "\n")
t.rawset("h", 8)
print(t.rawget("h") + " " + t.rawdelete("h") + " " + t.rawin("h") + "\n")
local c = clone t
c.e = 50
print(t.e + " " + c.e + "\n")
local keys = []
foreach (k, v in t) keys.append(k)
keys.sort()
foreach (k in keys) print(k + " ")
print("\n")
local nums = {}
nums[1] <- "one"
nums[2.5] <- "float"
nums[true] <- "bool"
print(nums[1] + " " + nums[2.5] + " " + nums[true] + "\n")
local sum = 0
for (local i = 0; i < 1000; i++) nums[i] <- i
for (local i = 0; i < 1000; i += 2) delete nums[i]
foreach (k, v in nums) if (typeof k == "integer") sum += v
print(nums.len() + " " + sum + "\n")
t.clear()
print(t.len() + "\n")
local self = {}
self.me <- self
self.list <- [self]
print((self.me == self) + " " + (self.list[0].me == self) + "\n")
