// The math and string libraries.
print(format("%d|%.2f|%s", 7, 1.5, "x") + "\n")
print(format("[%5d][%-4s][%x][%X][%o][%c][%%][%05.1f][%s]", 42, "ab", 255, 255, 8, 65, 2.25, [1].len()) + "\n")
print(format("%e %g", 12345.0, 0.5) + "\n")
print("[" + strip("  a ") + "][" + lstrip(" \t b ") + "][" + rstrip(" c \n") + "]\n")
local parts = split("a,b;;c", ",;")
print(parts.len() + ":" + parts[0] + parts[1] + parts[2] + parts[3] + "\n")
print(escape("q\"\n\t\\" + "\x01") + "\n")
print(escape("\n\t") + " " + escape("\r\x7f'") + "\n")
// Empty pieces between separators stay; an empty last piece does not.
foreach (text in [",x,", "", ",", "a,,b,,", "a"]) {
    local pieces = split(text, ","), s = pieces.len() + "["
    foreach (i, piece in pieces) s += (i ? "|" : "") + piece
    print(s + "] ")
}
print("\n")
print(startswith("zyrgame", "zyr") + " " + endswith("zyrgame", "game") + " " + startswith("a", "ab") + "\n")
print(abs(-5) + " " + fabs(-2.5) + " " + sqrt(16) + " " + floor(2.7) + " " + ceil(2.1) + " " + pow(2, 10) + "\n")
print(format("%.4f %.4f %.4f", sin(PI / 2), atan2(1, 1), log10(1000)) + "\n")
srand(5)
local r = rand()
print((r >= 0 && r <= RAND_MAX) + "\n")
foreach (bad in [@() format("%d"), @() format("%d", "x"), @() format("%f", {}), @() format("%n", 1),
                 @() format("%q", 1), @() format("%100d", 1), @() format("%", 1), @() strip(1)]) {
    try { bad(); print("no error\n") } catch (e) { print("error: " + e + "\n") }
}
