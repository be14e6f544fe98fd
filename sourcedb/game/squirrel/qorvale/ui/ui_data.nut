// Stand-in for the game's "ui_data" script: says that it ran.
print("ui_data: loaded");
