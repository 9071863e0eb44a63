// Exports the text primitives as they are; nothing of its own.
