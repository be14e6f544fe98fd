class A { x = 1; static s = 2; constructor(v) { x = v } function get() { return x } }
class B extends A { function get() { return base.get() + 1 } }
local b = B(3)
local ok = b instanceof A
