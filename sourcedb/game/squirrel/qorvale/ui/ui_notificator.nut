// Stand-in for the game's "ui_notificator" script: says that it ran.
print("ui_notificator: loaded");
