// Stand-in for the game's "audio_data" script: says that it ran.
print("audio_data: loaded");
