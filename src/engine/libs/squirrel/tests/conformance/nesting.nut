// Deep but ordinary nesting: 200 levels of parentheses, table and array literals, calls and statements, and
// 1,000 nested blocks, compile and run; nesting far past that is a compile error, not a crash.
function repeat(text, times) {
    // by doubling: 100,000 copies take 17 joins
    local out = ""
    for (; times > 0; times = times >> 1, text += text)
        if (times & 1) out += text
    return out
}
function run(source) { return compilestring(source)() }
print(run("return " + repeat("(", 200) + "1" + repeat(")", 200)) + "\n")
print(run("return " + repeat("(1 + ", 200) + "1" + repeat(")", 200)) + "\n")
local t = run("return " + repeat("{a = ", 200) + "\"leaf\"" + repeat("}", 200))
for (local i = 0; i < 200; i++) t = t.a
print(t + "\n")
local a = run("return " + repeat("[", 200) + "\"item\"" + repeat("]", 200))
for (local i = 0; i < 200; i++) a = a[0]
print(a + "\n")
::inc <- function(x) { return x + 1 }
print(run("return " + repeat("inc(", 200) + "0" + repeat(")", 200)) + "\n")
print(run("local x = 0; " + repeat("{ x++; ", 1000) + repeat("}", 1000) + " return x") + "\n")
print(run("local x = 0; " + repeat("if (x == 0) ", 200) + "x = 5; return x") + "\n")
print(run("local n = 0; " + repeat("for (local i = 0; i < 1; i++) ", 200) + "n++; return n") + "\n")
foreach (source in [repeat("(", 100000) + "1" + repeat(")", 100000), "return " + repeat("{a = ", 100000)]) {
    try { compilestring(source) } catch (e) { print(e.slice(0, 16) + "\n") }
}
