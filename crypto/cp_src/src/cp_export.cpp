// libplugreg: the registry's code (plugreg_core) with the CP_ and CP_Conf_
// functions exported by their plain names.
