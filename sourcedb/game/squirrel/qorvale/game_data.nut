// The game's data: levels under "platforms" and game types under "gametypes", each keyed by the symbol of its
// name. This is the source of game_data.nut, which zyr_game_data_keys writes with every [-3980269165826927691] key expanded:
//   zyr_game_data_keys game_data.nut.in game_data.nut
platforms <- {
    [3441788734175009163] = {
        name = "Test Arena",
        height = -10.0,
        time = 1.0,
        radius = 8.0,
        parts = [
            ["t_arena_rim", "fixed", "cosmetic"],
        ],
    },
};

gametypes <- {
    [3441788729880297606] = {
        name = "Brawl",
        tribs = true,
        powers = true,
        roundcountidx = 0,
        roundlengthidx = 0,
        slotalliances = [0, 1, 2, 3, 4, 5, 6, 7],
    },
};
