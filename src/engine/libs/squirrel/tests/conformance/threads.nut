// Threads: newthread, call, suspend, wakeup and getstatus.
function worker(a, b) {
    print("start " + a + " " + b + "\n")
    local got = suspend(a + b)
    print("woke with " + got + "\n")
    got = suspend("second")
    return "finished " + got
}
local t = newthread(worker)
print(t.getstatus() + "\n")
print(t.call(1, 2) + "\n")
print(t.getstatus() + "\n")
print(t.wakeup("x") + "\n")
print(t.wakeup("y") + " " + t.getstatus() + "\n")
try { t.wakeup(1) } catch (e) { print("error: " + e + "\n") }
try { [1, 2].sort(function(a, b) { suspend(); return 0 }) } catch (e) { print("error: " + e + "\n") }
local fails = newthread(function() { suspend(1); throw "inside" })
fails.call()
try { fails.wakeup() } catch (e) { print("error: " + e + " " + fails.getstatus() + "\n") }
local catcher = newthread(function() { try { suspend(1) } catch (e) { return "caught " + e } })
catcher.call()
local idle = newthread(function() { suspend(0) })
idle.call()
// A closure over a local of a thread dropped while suspended keeps the local's value.
local keeper = newthread(function() { local x = [42]; ::kept <- function() { return x[0] }; suspend() })
keeper.call()
keeper = null
print(::kept() + "\n")
