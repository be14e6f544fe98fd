local co = coroutine.create(function() local n = 0 while true do n = n + coroutine.yield(n) end end)
coroutine.resume(co)
local last = 0
for i = 1, 1000000 do local _, v = coroutine.resume(co, 1) last = v end
print(last)
