local t = newthread(function() { local n = 0; while (true) n += suspend(n) })
t.call()
local last = 0
for (local i = 0; i < 1000000; i++) last = t.wakeup(1)
print(last + "\n")
