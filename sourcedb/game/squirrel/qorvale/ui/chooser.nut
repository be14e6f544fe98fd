// The form chooser: while a round is being set up each local player picks a form on the ring, then a class card,
// and marks ready. The client writes "chosen" and "ready" (the first local player's selection), and reads
// "classcards" (how many class cards the player moves between) and "activeviewports".
// "press": "choose" (pick the form, then mark ready), "back" (undo the last of these), "next" or "previous" (move
// along the ring or the cards); the first local player's chooser takes it and clears it.
foreach (name, value in {classcards = 0, activeviewports = 0, chosen = false, ready = false, press = ""})
    if (!(name in this))
        this[name] <- value;

screen_name <- "chooser";

function shown()
{
    local data = "ui_data" in global.scripts ? global.scripts.ui_data.self : {};
    local master = "ui_master" in global.scripts ? global.scripts.ui_master.self : {};
    return "ui_enabled" in data && data.ui_enabled && "active" in master && master.active == screen_name;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(ready ? "ready" : chosen ? "choose_class" : "choose_form");
        if (!ready && gui.button(chosen ? "Ready" : "Choose"))
            press = "choose";
        if ((chosen || ready) && gui.button("Back"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    draw();
    suspend();
}
