// Stand-in for the game's "ui_master" script: says that it ran.
print("ui_master: loaded");
