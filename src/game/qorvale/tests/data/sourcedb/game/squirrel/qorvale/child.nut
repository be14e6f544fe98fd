// Counts its runs in the root table, so a test sees every run of it.
if (!("child_runs" in global))
    global.child_runs <- 0;
global.child_runs += 1;
