function count() { local i = 0; while (true) yield i++ }
local g = count()
local sum = 0
for (local i = 0; i < 2000000; i++) sum += resume g
print(sum + "\n")
