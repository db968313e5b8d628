// The precompiled header the modules share is built with this empty unit.
