// Stand-in for the game's "synthetic_client" script: says that it ran.
print("synthetic_client: loaded");
