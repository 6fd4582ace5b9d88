// placeholder: implemented by its subsystem
