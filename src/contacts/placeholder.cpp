// Filled in as this subsystem lands.
