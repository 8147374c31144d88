add_ravix_test(support/test_support)
