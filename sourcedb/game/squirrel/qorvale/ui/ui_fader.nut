// Stand-in for the game's "ui_fader" script: says that it ran.
print("ui_fader: loaded");
