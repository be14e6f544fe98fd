// Stand-in for the game's "game_scripts" script: says that it ran.
print("game_scripts: loaded");
