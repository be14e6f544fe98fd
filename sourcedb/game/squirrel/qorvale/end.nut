// The last script, queued as the game shuts down: nothing of this data tree needs doing then.
