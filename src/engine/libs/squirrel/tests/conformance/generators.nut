// Generators: yield, resume, getstatus, foreach over a generator, try blocks across yields.
function counter(limit) {
    for (local i = 1; i <= limit; ++i)
        yield i
    return "done"
}
local g = counter(3)
print(g.getstatus() + "\n")
print(resume g + " " + resume g + " " + resume g + "\n")
print(resume g + " " + g.getstatus() + "\n")
try { resume g } catch (e) { print("error: " + e + "\n") }
foreach (i, v in counter(4)) print(i + "=" + v + " ")
print("\n")
function guarded() {
    try { yield "in try"; throw "boom" } catch (e) { yield "caught " + e }
    yield "after"
}
foreach (v in guarded()) print(v + "\n")
local fib = function() { local a = 0, b = 1; while (true) { yield a; local t = a + b; a = b; b = t } }()
local out = []
for (local i = 0; i < 10; ++i) out.append(resume fib)
print(out.len() + " " + out[9] + "\n")
function failing() { yield 1; throw "fail" }
local f = failing()
resume f
try { resume f } catch (e) { print("error: " + e + " " + f.getstatus() + "\n") }
function running() { yield resume ::selfgen }
::selfgen <- running()
try { resume ::selfgen } catch (e) { print("error: " + e + " " + ::selfgen.getstatus() + "\n") }
try { resume 5 } catch (e) { print("error: " + e + "\n") }
function half() { local t = {}; t.me <- t; yield t; yield 2 }
local h = half()
resume h
