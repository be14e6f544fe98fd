local t = {}
local n = 0
for i = 0, 1000000 - 1 do t[i] = i; n = n + 1 end
print(n)
