// The blob library: typed reads and writes, cursor, byte indexing and byte-order helpers.
local b = blob(8)
b.writen(1, 'i')
print(b.len() + " " + b.tell() + " " + b[0] + b[1] + b[2] + b[3] + " " + typeof b + "\n")
b.writen(-2, 's')
b.writen(1.5, 'f')
print(b.len() + " " + b.tell() + " " + b.eos() + "\n")
b.seek(0)
print(b.readn('i') + " " + b.readn('s') + " " + b.readn('f') + "\n")
b.seek(-4, 'e')
print(b.tell() + " " + b.readn('f') + "\n")
b.seek(0)
b.writen(0x01020304, 'i')
b.swap4()
b.seek(0)
print(format("%08x", b.readn('i')) + "\n")
b[0] = 255
print(b[0] + " " + b.readn('c') + "\n")
b.seek(0)
local part = b.readblob(2)
print(part.len() + " " + part[0] + " " + part[1] + " " + b.tell() + "\n")
local c = blob()
c.writeblob(part)
c.writeblob(part)
print(c.len() + " " + (c instanceof blob) + "\n")
c.resize(1)
print(c.len() + " " + c.tell() + "\n")
print(swap2(0x0102) + " " + format("%x", swap4(0x01020304)) + " " + castf2i(1.0) + " " + casti2f(1065353216) + " " + castf2i(swapfloat(swapfloat(2.5))) + "\n")
local d = clone b
d[1] = 9
print(b[1] + " " + d[1] + "\n")
foreach (bad in [@() blob(-1), @() blob(1 << 40), @() b.readn('q'), @() b[100], @() b["x"],
                 @() b.seek(100), @() b.seek(-1), @() b.seek(0, 'z'), @() blob(2).readn('l'), @() b.resize(-3),
                 @() blob(1).readblob(5), @() b.writeblob(5)]) {
    try { bad(); print("no error\n") } catch (e) { print("error: " + e + "\n") }
}
