// Stand-in for the game's "text_data" script: says that it ran.
print("text_data: loaded");
