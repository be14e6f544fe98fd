// Constants and enums compile as their values.
const LIMIT = 10
const NEG = -3
const RATIO = 0.5
const NAME = "zyr"
const ON = true
enum Colour { Red, Green = 7, Blue, Last = "end" }
print(LIMIT + NEG + "\n")
print(RATIO * 4 + "\n")
print(NAME + ":" + ON + "\n")
print(Colour.Red + " " + Colour.Green + " " + Colour.Blue + " " + Colour.Last + "\n")
function shadow() {
    local LIMIT = 1
    return LIMIT
}
print(shadow() + "\n")
print(typeof getconsttable().Colour + "\n")
