// try/catch of thrown values and of errors raised by the VM and by natives.
function thrower(v) { throw v }
try { thrower(5) } catch (e) { print("caught " + e + "\n") }
try { local x = 1 / 0 } catch (e) { print("caught " + e + "\n") }
try { [1,2].resize(-1) } catch (e) { print("native " + (typeof e) + "\n") }
local t = 0
for (local i = 0; i < 5; ++i) {
    try {
        if (i == 2) continue
        if (i == 4) break
        t += i
        throw {n = i}
    } catch (e) { t += e.n * 10 }
}
print(t + "\n")
function f() { try { return 7 } catch (e) { return 8 } }
print(f() + "\n")
try { try { throw "inner" } catch (e) { throw e + "!" } } catch (e) { print(e + "\n") }
local cap
try { local z = 3; cap = function() { return z }; throw null } catch (e) { print(cap() + " " + e + "\n") }
function deep(n) { if (n == 0) throw "bottom"; return deep(n - 1) }
try { deep(50) } catch (e) { print(e + "\n") }
print(f() + "\n")
try { [3, 1, 2].sort(function(a, b) { throw "from comparator" }) } catch (e) { print(e + "\n") }
local depth = 0
while (true) {
    try { depth++; if (depth < 3) throw depth; break } catch (e) { print("retry " + e + "\n") }
}
switch (depth) {
    case 3:
        try { break } catch (e) {}
    default: print("not here\n")
}
try { throw "last" } catch (e) print(e + "\n")
