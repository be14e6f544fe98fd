// String operators and the string delegate.
local s = "Hello, World"
print(s.len() + " " + s.tolower() + " " + s.toupper() + "\n")
print(s.slice(7) + "|" + s.slice(0, 5) + "|" + s.slice(-5) + "|" + s.slice(-5, -1) + "\n")
print(s.find("o") + " " + s.find("o", 5) + " " + s.find("zz") + " " + s.find("") + "\n")
print(s[0] + " " + s[4] + " " + typeof s[0] + "\n")
print(("ab" + 1 + 2.5 + null + true) + "\n")
print((1 + "x") + "\n")
local built = ""
for (local i = 0; i < 5; i++) built += i
print(built + " " + built.len() + "\n")
foreach (i, c in "abc") print(i + ":" + c + " ")
print("\n")
print(("a" in {a = 1}) + " " + (1 in "ab") + " " + (5 in "ab") + "\n")
print("x".tostring() + (12).tostring() + (1.25).tostring() + "\n")
