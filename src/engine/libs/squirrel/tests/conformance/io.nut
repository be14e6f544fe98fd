// The io library: file streams and their errors (only the null device is touched here).
local sink = file("/dev/null", "wb")
sink.writen(1234, 'i')
sink.writeblob(blob(16))
sink.flush()
sink.close()
try { sink.tell() } catch (e) { print("error: " + e + "\n") }
local empty = file("/dev/null", "rb")
print(empty.eos() + " " + empty.readblob(0).len() + "\n")
foreach (bad in [@() file("/no/such/dir/file", "rb"), @() file("/dev/null", "q"), @() file("/dev/null", ""),
                 @() empty.readn('i'), @() empty.readn('z'), @() empty.readblob(1), @() empty.readblob(-1),
                 @() empty.seek(0, 'x'), @() empty.writeblob("text"), @() dofile("/no/such/script.nut"),
                 @() loadfile("/dev/null").call(this)]) {
    try { local r = bad(); print("no error " + r + "\n") } catch (e) { print("error: " + e + "\n") }
}
