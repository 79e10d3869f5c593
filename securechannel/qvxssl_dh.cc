// Placeholder: the body comes with its own change.
