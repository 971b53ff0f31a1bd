// libfvplatform.so is made of the facility archives linked whole; this file
// only gives the target a source of its own.
