// Integer and float arithmetic, conversions and the defined edge cases.
local max = 9223372036854775807
local min = -9223372036854775807 - 1
print((max + 1 == min) + " " + (min - 1 == max) + " " + (max * 2) + "\n")
print((7 / 2) + " " + (-7 / 2) + " " + (7 % 3) + " " + (-7 % 3) + "\n")
print((min / -1 == min) + " " + (min % -1) + "\n")
print((7 / 2.0) + " " + (7.5 % 2) + " " + (1 + 0.5) + "\n")
print((1 << 3) + " " + (1 << 67) + " " + (-16 >> 2) + " " + (-1 >>> 60) + " " + (1 << -1 == min) + "\n")
print((6 & 3) + " " + (6 | 3) + " " + (6 ^ 3) + " " + (~5) + "\n")
print((-(3)) + " " + (-(2.5)) + " " + !0 + " " + !1 + " " + !null + "\n")
print((1 < 2) + " " + (2 <= 2) + " " + (3 > 4) + " " + (1.5 >= 1) + " " + ("a" < "b") + "\n")
print((1 <=> 2) + " " + (2 <=> 2) + " " + (3 <=> 2) + " " + ("b" <=> "a") + "\n")
print((1 == 1.0) + " " + (1 != 2) + " " + ("x" == "x") + " " + (null == null) + " " + ([] == []) + "\n")
print((1.5).tointeger() + " " + (-2.9).tointeger() + " " + (3).tofloat() + " " + "42".tointeger() + "\n")
print("2.5".tofloat() + " " + (1e30).tointeger() + " " + (-1e30).tointeger() + " " + true.tointeger() + "\n")
// A string converts from the decimal number its text starts with; one that starts with none is an error.
foreach (text in ["12abc", "0x1f", " -7 ", "+3", "1e3", "2.9e1", "-2.5x", ".5", "99999999999999999999", "abc", "", "-"]) {
    try { print(text.tointeger() + " ") } catch (e) { print("(" + e + ") ") }
}
print("\n")
local nan = 0.0 / 0.0
print(nan.tointeger() + " " + (1 / 0.0 > 1e30) + "\n")
print((0.1 + 0.2) + " " + (1.0 / 3) + "\n")
local x = 5
x += 3; x -= 1; x *= 2; x /= 3; x %= 3
print(x + "\n")
print((1 || 0) + " " + (0 || "r") + " " + (1 && 2) + " " + (null && 1) + "\n")
print((true ? "yes" : "no") + " " + (0 ? "yes" : "no") + "\n")
