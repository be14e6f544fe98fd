// The comma operator: the expressions run left to right and the last one gives the value. Where commas separate
// items (arguments, array items, table entries, locals) they still do.
local i = 0
print((i++, i++, i * 10) + "\n")
local x = (i += 2, i * 3)
print(x + " " + i + "\n")
local a = 0, b = 0
a = 1, b = 2
print(a + b + "\n")
i = 0
if (i++, i == 1) print("if sees the last\n")
local out = ""
while (out += "w", out.len() < 3) out += "-"
print(out + "\n")
function f() { local n = 0; return n++, n + 10 }
print(f() + "\n")
switch (0, "two") { case "two": print("switch sees the last\n"); break; default: print("wrong\n") }
function g(p, q) { return p + q }
print(g((1, 2), 3) + " " + [(1, 2), 3].len() + " " + {a = (1, 2), b = 3}.a + "\n")
out = ""
for (local j = 0, k = 5; j < k; j++, k--) out += j + "" + k + " "
print(out + "\n")
local n = 0
local r = (n = 5, n += 1, n++, n > 6 ? "big" : "small", n)
print(r + "\n")
