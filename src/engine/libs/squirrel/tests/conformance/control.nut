// Statements: if, while, do-while, for, foreach, switch, break, continue, return, blocks.
local out = ""
local i = 0
while (i < 5) { i++; if (i == 2) continue; if (i == 4) break; out += i }
print(out + "\n")
out = ""
do { out += i; i-- } while (i > 0)
print(out + "\n")
out = ""
for (local a = 0, b = 10; a < b; a += 3, b -= 1) out += a + ":" + b + " "
print(out + "\n")
for (;;) { out = "infinite loop left"; break }
print(out + "\n")
out = ""
foreach (v in [1, 2, 3, 4, 5]) { if (v == 2) continue; if (v == 5) break; out += v }
print(out + "\n")
function kind(x) {
    switch (typeof x) {
        case "integer":
        case "float": return "number"
        case "string": return "text"
        default: return "other"
    }
}
print(kind(1) + " " + kind(1.5) + " " + kind("s") + " " + kind(null) + "\n")
out = ""
for (local n = 0; n < 4; n++) {
    switch (n) {
        case 0: out += "zero "; break
        case 1: out += "one "
        case 2: out += "one-or-two "; break
        default: out += "many "; continue
    }
    out += "| "
}
print(out + "\n")
out = ""
for (local a = 0; a < 3; a++) for (local b = 0; b < 3; b++) { if (b > a) break; out += a + "" + b + " " }
print(out + "\n")
if (0) print("no\n"); else if (null) print("no\n"); else print("else-if chain\n")
{ local scoped = 1; print(scoped + "\n") }
local scoped = 2
print(scoped + "\n")
local function early(x) { if (x) return "early"; return }
print(early(1) + " " + early(0) + "\n")
local total = 0
local k = 0
while (true) { if (++k > 100) break; if (k % 2) continue; total += k }
print(total + "\n")
