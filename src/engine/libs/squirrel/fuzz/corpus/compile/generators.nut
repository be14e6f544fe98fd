function g(n) { for (local i = 0; i < n; ++i) yield i; return -1 }
local it = g(3)
local a = resume it
foreach (v in g(2)) a += v
