// Stand-in for the game's "global_end_splash" script: says that it ran.
print("global_end_splash: loaded");
