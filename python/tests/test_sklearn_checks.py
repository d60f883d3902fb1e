"""scikit-learn's own checks of the estimators, every one of them: no check
is skipped but those of weight 2 against a duplicated point (and weight 0
against a removed one), which no stochastic batch solver passes: the
classifier declares them expected failures, in its tags before
scikit-learn 1.6 and here, to the checks, from 1.6 on. They run
on every scikit-learn the package is tested with, from Debian's 1.2 to the
current release, with DeprecationWarning and FutureWarning as errors, so
that a use of what scikit-learn is about to take away fails here first.

The calibrated classifier passes them all but for one assertion, which no
estimator with Platt's sigmoids beside its scores can promise (SVC with
probability=True neither): check_classifiers_train asks that the largest
probability and the largest score name the same class on every training
point, and near a boundary they need not (each class has its own sigmoid,
whose half-way point need not be at the score 0). That check may fail on
that assertion alone; tests/test_probability.py shows where the two agree."""

import inspect

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from wyrl import WYRLClassifier, WYRLSearchCV
from wyrl._classifier import _SAMPLE_WEIGHT_XFAIL_CHECKS

# A grid that still searches (two depths, two rungs of halving) but trains
# in moments on the checks' small data sets.
SMALL_SEARCH = WYRLSearchCV(
    depth=(0, 1), l=(0.1,), sigma=(1.0,), cv=2, max_iter=40, extensions=0, rungs=2, eta=2
)




# scikit-learn 1.6 and later take the expected failures from the caller.
def _expected_failures(estimator):
    return _SAMPLE_WEIGHT_XFAIL_CHECKS if isinstance(estimator, WYRLClassifier) else {}


EXPECTED_FAILURES = (
    {"expected_failed_checks": _expected_failures}
    if "expected_failed_checks" in inspect.signature(parametrize_with_checks).parameters
    else {}
)


@pytest.mark.filterwarnings("error::DeprecationWarning", "error::FutureWarning")
@parametrize_with_checks(
    [
        WYRLClassifier(),
        WYRLClassifier(probability=True),
        WYRLClassifier(class_weight="balanced"),
        SMALL_SEARCH,
    ],
    **EXPECTED_FAILURES,
)
def test_scikit_learn_checks(estimator, check, request):
    name = getattr(check, "func", check).__name__
    if name == "check_classifiers_train" and getattr(estimator, "probability", False):
        try:
            check(estimator)
        except AssertionError as e:
            if "Arrays are not equal" not in str(e):
                raise
            pytest.xfail("the largest probability and the largest score differ near a boundary")
        return
    check(estimator)
