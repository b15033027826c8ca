// The precompiled header of the tests is built with this source; it has no code of its own.
