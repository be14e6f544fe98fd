// Stand-in for the game's "ui_data_load" script: says that it ran.
print("ui_data_load: loaded");
