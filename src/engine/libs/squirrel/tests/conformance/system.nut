// The system library: clocks, dates and the environment.
local d = date(0, 'u')
print(d.year + "-" + (d.month + 1) + "-" + d.day + " " + d.hour + ":" + d.min + ":" + d.sec + " w" + d.wday + " y" + d.yday + "\n")
local leap = date(951782400, 'u') // the 29th of February 2000
print(leap.month + " " + leap.day + " " + leap.yday + "\n")
print(date(67768036191676799, 'u').year + "\n") // the last year a date holds
print((time() > 1600000000) + " " + (typeof clock()) + " " + (clock() >= 0) + "\n")
print(getenv("ZYR_SURELY_UNSET_VARIABLE") + " " + (typeof getenv("PATH")) + "\n")
print(getenv("PATH\0x") + " " + getenv("") + " " + getenv("PATH=") + "\n") // no such names
try { date(0, 'x') } catch (e) { print("error: " + e + "\n") }
try { getenv(1) } catch (e) { print("error: " + e + "\n") }
