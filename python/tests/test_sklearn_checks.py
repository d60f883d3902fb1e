"""scikit-learn's own checks of an estimator, every one of them: no check
is skipped (the estimator declares no tags that would skip one)."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from wyrl import WYRLClassifier


@parametrize_with_checks([WYRLClassifier()])
def test_scikit_learn_checks(estimator, check):
    check(estimator)
