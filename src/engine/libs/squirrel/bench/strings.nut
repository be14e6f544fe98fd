local s = ""
for (local i = 0; i < 20000; i++) s += i
print(s.len() + "\n")
