// Counts the native closures of every namespace, in registration order, on the first run.
local spaces = ["general", "math", "archive", "env", "gui", "server", "entity", "lobby", "broadcaster", "synthetic"];
counts <- [];
total <- 0;
foreach (space in spaces)
{
    local n = 0;
    if (space in global)
        foreach (name, value in global[space])
            if (typeof value == "function")
                n += 1;
    counts.append(n);
    total += n;
}
endprofile_result <- general.endprofile();
beginprofile_result <- general.beginprofile("frame");
version <- general.build_version();
