// The first script: tells the game that it may load the rest (a text beginning with '$').
print("init: loading the game");
global.init_phase <- "$go";
