// The cycle collector: unreachable cycles are found and freed; live ones stay whole.
collectgarbage()
local a = {}
a.me <- a
a = null
local found = resurrectunreachable()
print(typeof found + " " + found.len() + " " + (found[0].me == found[0]) + "\n")
::kept <- found
print(resurrectunreachable() + "\n")
::kept = null
found = null
print(collectgarbage() + "\n")
function makeCycle() { local t = {}; t.f <- function() { return t } }
makeCycle()
print(collectgarbage() + "\n")
class Node { next = null }
local live = Node()
live.next = live
local gone = Node()
gone.next = gone
gone = null
print(collectgarbage() + " " + (live.next == live) + "\n")
function cyclic() { local t = {}; t.me <- t; yield t; yield 1 }
local g = cyclic()
local held = resume g
held = null
print(collectgarbage() + " " + g.getstatus() + "\n")
g = null
print(collectgarbage() + "\n")
