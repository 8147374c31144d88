add_ravix_test(orla/test_sign ravix_orla)
