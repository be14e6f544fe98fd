// Arrays and the array delegate.
function show(a) { local s = "["; foreach (i, v in a) s += (i ? "," : "") + v; print(s + "]\n") }
local a = [3, 1, 2]
a.append(5); a.push(4)
show(a)
print(a.len() + " " + a.top() + " " + a.pop() + " " + a.len() + "\n")
a.insert(0, 9); a.insert(5, 8)
show(a)
print(a.remove(1) + "\n")
show(a)
a.sort()
show(a)
a.sort(@(x, y) y <=> x)
show(a)
// A comparator may return a float: its sign orders the pair, however small it is.
local f = [0.3, 0.1, 0.25, 0.2]
f.sort(@(x, y) x - y)
show(f)
f.sort(@(x, y) (y - x) * 0.001)
show(f)
a.reverse()
show(a)
show(a.slice(1, 3))
show(a.slice(-2))
show(a.map(@(x) x * 10))
a.apply(@(x) x + 1)
show(a)
print(a.reduce(@(p, c) p + c) + " " + [].reduce(@(p, c) p + c) + "\n")
show(a.filter(@(i, v) v % 2 == 0))
print(a.find(9) + " " + a.find(100) + "\n")
a.extend([7, 7])
show(a)
a.resize(3)
show(a)
a.resize(5, "z")
show(a)
local n = array(3)
show(n)
show(array(2, 0))
a.clear()
print(a.len() + "\n")
local nested = [[1, 2], [3, [4]]]
print(nested[1][1][0] + "\n")
local b = clone nested
b[0] = 0
print(nested[0][1] + " " + b[0] + "\n")
local words = ["pear", "apple", "fig"]
words.sort()
show(words)
