local s = format("%5.2f|%-3d|%s", 1.25, 3, "x")
local p = split(strip(" a,b "), ",")
