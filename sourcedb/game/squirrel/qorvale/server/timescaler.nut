// The game's time scale during a round's play. The server sets "time" (seconds played) every step and, once per
// load, "length", "roundnumber", "roundtotal" and "reset". The game runs at full speed until the last
// "slowdown_seconds" of the last round, where the scale eases down to "slowdown_scale" toward the end. A
// forfeit sets "inject": the scale then eases toward "inject_tscale" at "inject_smooth" per second. Every step
// hands the scale to the server through server.settimescale.
// The server's values may arrive before the first run: only missing ones get their defaults.
foreach (name, value in {time = 0.0, length = 0.0, roundnumber = 0, roundtotal = 0, reset = false, inject = false,
                         inject_tscale = 1.0, inject_smooth = 1.0})
    if (!(name in this))
        this[name] <- value;

slowdown_seconds <- 2.0;
slowdown_scale <- 0.5;
scale <- 1.0;

function target_scale()
{
    if (inject)
        return inject_tscale;
    local last = roundtotal > 0 && roundnumber + 1 >= roundtotal;
    local left = length - time;
    if (!last || left >= slowdown_seconds || slowdown_seconds <= 0.0)
        return 1.0;
    if (left < 0.0)
        left = 0.0;
    return slowdown_scale + (1.0 - slowdown_scale) * (left / slowdown_seconds);
}

function approach(from, to, step)
{
    if (from < to)
        return from + step < to ? from + step : to;
    return from - step > to ? from - step : to;
}

while (true)
{
    if (reset)
    {
        reset = false;
        scale = 1.0;
    }
    local target = target_scale();
    scale = inject ? approach(scale, target, inject_smooth * elapseds) : target;
    server.settimescale(scale);
    suspend();
}
