function f() {
  try { local a = 1; throw a } catch (e) { return e }
}
local n = 0
while (n < 3) { try { n++; continue } catch (e) {} }
