// Reference cycles that only closing the VM frees.
local a = {}
local b = { other = a }
a.other <- b
local arr = []
arr.append(arr)
local t = {}
t.f <- function() { return t }
print((a.other.other == a) + " " + (arr[0][0] == arr) + " " + (t.f() == t) + "\n")
cycleRoot <- { self = null }
cycleRoot.self = cycleRoot
print("made\n")
