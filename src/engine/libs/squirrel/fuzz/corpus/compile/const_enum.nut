const A = -2
enum E { X, Y = 5, Z }
local v = A + E.Z
